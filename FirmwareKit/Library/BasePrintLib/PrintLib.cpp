// placeholder until the print library lands
