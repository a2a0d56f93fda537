// What one platform's services hand on to the next of the same boot session: the recycled
// mappings, the state put back as built, and the SMRAM pages an image was left placed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Emulator/Services/MappedMemory.h"

namespace emu {

class ServicesState;

// Owned by a boot session and handed to each Services it makes (see Services' constructor);
// nothing here is shared with another session. Destroying it destroys the spare state and then
// unmaps every mapping, its own and the spare's.
class ServicesReuse {
 public:
  ServicesReuse();
  ~ServicesReuse();
  ServicesReuse(const ServicesReuse&) = delete;
  ServicesReuse& operator=(const ServicesReuse&) = delete;

  // Pages of SMRAM a Services kept for the next one (Services::KeepSmramPages): where, and in
  // which mapping, so that a Services over another mapping leaves them alone.
  struct KeptSmram {
    uint64_t mapping;
    size_t mapping_size;
    MappedMemory::Range pages;
  };

  RecycledMappings& mappings() { return mappings_; }
  // The state the last Services left, put back as built, for the next one of its settings.
  std::unique_ptr<ServicesState>& spare() { return spare_; }
  std::optional<KeptSmram>& kept_smram() { return kept_smram_; }

 private:
  // First, so that it goes last: the spare's mappings come back to it as the spare goes.
  RecycledMappings mappings_;
  std::optional<KeptSmram> kept_smram_;
  std::unique_ptr<ServicesState> spare_;
};

}  // namespace emu
