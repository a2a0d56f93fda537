// The program that links one emulator floor whole with the floors below it and nothing else: that
// it links at all is the check, so it does nothing.
int main() { return 0; }
