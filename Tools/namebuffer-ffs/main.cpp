// namebuffer-ffs: writes the built image as a firmware file of type SMM and a volume holding it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Tools/namebuffer-ffs/FirmwareFile.h"

namespace {

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written beside the target and renamed over it, so that a build never sees half a file.
bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

int Refuse(const std::string& message) {
  std::cerr << "namebuffer-ffs: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a PE32+ image as a PI firmware file of type SMM and a firmware volume."};
  std::string pe32;
  std::string guid_text;
  std::string depex_text = "TRUE";
  std::string name = "NameBuffer";
  std::string version;
  unsigned build_number = 0;
  unsigned erase_polarity = 1;
  std::string ffs_out;
  std::string fv_out;
  app.add_option("--pe32", pe32, "the image")->required();
  app.add_option("--guid", guid_text, "the file's GUID")->required();
  app.add_option("--depex", depex_text, "the SMM dependency expression");
  app.add_option("--name", name, "the user-interface name");
  app.add_option("--version", version, "the version string");
  app.add_option("--build-number", build_number, "the version's build number")
      ->check(CLI::Range(0U, 0xFFFFU));
  app.add_option("--erase-polarity", erase_polarity, "the volume's erase polarity")
      ->check(CLI::Range(0U, 1U));
  app.add_option("--ffs", ffs_out, "where the firmware file goes");
  app.add_option("--fv", fv_out, "where the firmware volume goes");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }

  const auto guid = fwfile::ParseGuid(guid_text);
  if (!guid) return Refuse("file GUID '" + guid_text + "' is not in 8-4-4-4-12 hex form");
  const fwfile::DepexResult depex = fwfile::CompileDepex(depex_text);
  if (!depex.error.empty()) {
    return Refuse("dependency expression '" + depex_text + "' does not compile: " + depex.error);
  }
  std::vector<uint8_t> image;
  if (!ReadFile(pe32, image) || image.empty()) return Refuse("cannot read the image " + pe32);

  fwfile::SmmFileSettings settings;
  settings.name = *guid;
  settings.depex = depex.bytes;
  settings.pe32 = image;
  settings.user_interface = name;
  settings.build_number = static_cast<uint16_t>(build_number);
  settings.version = version;
  settings.erase_polarity = static_cast<uint8_t>(erase_polarity);
  std::vector<std::vector<uint8_t>> files = {fwfile::BuildSmmFile(settings)};
  if (files.front().size() > 0xFFFFFF) return Refuse("the image is too large for a firmware file");
  if (!ffs_out.empty() && !WriteFile(ffs_out, files.front())) {
    return Refuse("cannot write " + ffs_out);
  }
  if (!fv_out.empty() &&
      !WriteFile(fv_out, fwfile::BuildVolume(files, static_cast<uint8_t>(erase_polarity)))) {
    return Refuse("cannot write " + fv_out);
  }
  return 0;
}
