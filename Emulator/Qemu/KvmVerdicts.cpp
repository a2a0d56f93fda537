// The KVM verdicts in one small file of this user's: two lines an entry, its key and "kvm" or
// "tcg".
#include "Emulator/Qemu/KvmVerdicts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace emu::qemu {
namespace {

// Far more than kKeptVerdicts entries take; a longer file is not ours.
constexpr size_t kLongestVerdictFile = 16 * 1024;

struct Verdict {
  std::string key;
  std::string accelerator;  // "kvm" or "tcg"
};

// The verdicts kept, if the file is there, is a regular file of this user's and not too long: one
// that someone else left in a shared folder is not trusted.
std::vector<Verdict> KeptVerdicts() {
  const int fd = ::open(VerdictFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat facts {};
  std::string text;
  if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_uid == ::getuid() &&
      static_cast<uint64_t>(facts.st_size) <= kLongestVerdictFile) {
    text.resize(static_cast<size_t>(facts.st_size));
    const ssize_t got = ::read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  std::vector<Verdict> verdicts;
  std::istringstream lines(text);
  Verdict verdict;
  while (verdicts.size() < kKeptVerdicts && std::getline(lines, verdict.key) &&
         std::getline(lines, verdict.accelerator)) {
    if (verdict.accelerator == "kvm" || verdict.accelerator == "tcg") verdicts.push_back(verdict);
  }
  return verdicts;
}

// A key is one line of the file.
std::string KeyLine(std::string key) {
  for (char& ch : key) ch = ch == '\n' ? ' ' : ch;
  return key;
}

}  // namespace

std::filesystem::path TemporaryFolder() {
  const char* given = std::getenv("TMPDIR");
  return given != nullptr && *given != '\0' ? given : "/tmp";
}

std::filesystem::path VerdictFile() {
  return TemporaryFolder() / ("namebuffer-qemu-kvm-" + std::to_string(::getuid()) + ".txt");
}

std::optional<Accelerator> RememberedVerdict(const std::string& key) {
  if (key.empty()) return std::nullopt;
  for (const Verdict& verdict : KeptVerdicts()) {
    if (verdict.key != KeyLine(key)) continue;
    return verdict.accelerator == "kvm" ? Accelerator::kKvm : Accelerator::kTcg;
  }
  return std::nullopt;
}

void RememberVerdict(const std::string& key, Accelerator verdict) {
  if (key.empty()) return;
  std::vector<Verdict> verdicts = {{KeyLine(key), AcceleratorName(verdict)}};
  for (Verdict& kept : KeptVerdicts()) {
    if (kept.key != verdicts.front().key && verdicts.size() < kKeptVerdicts) {
      verdicts.push_back(std::move(kept));
    }
  }
  std::string text;
  for (const Verdict& entry : verdicts) text += entry.key + "\n" + entry.accelerator + "\n";
  const std::filesystem::path file = VerdictFile();
  std::string written = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(written.data());
  if (fd < 0) return;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!whole || !closed || ::rename(written.c_str(), file.c_str()) != 0) ::unlink(written.c_str());
}

}  // namespace emu::qemu
