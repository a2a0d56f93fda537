#!/bin/bash -eu
# The OSS-Fuzz build of the fuzz targets: the host tree compiled with $CXX and $CXXFLAGS (and $CC,
# $CFLAGS, should C sources come), each target linked with $LIB_FUZZING_ENGINE, and copied to
# $OUT with its dictionary, its seed corpus as TARGET_seed_corpus.zip, and the host build of the
# module it boots (NameBuffer.so, which a target looks for beside itself); the differential target
# boots the shipped image too, built with the image's own toolchain and none of the builder's
# flags, and finds it with its map beside itself. The build folders are under $WORK when it is set. Outside OSS-Fuzz the defaults are clang's and libFuzzer's.
src=$(cd "$(dirname "$0")/.." && pwd)
: "${OUT:?set OUT to the folder that receives the targets}"
: "${CC:=clang}" "${CXX:=clang++}" "${CFLAGS:=}"
: "${CXXFLAGS:=-O2 -g -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined}"
: "${LIB_FUZZING_ENGINE:=-fsanitize=fuzzer}"
# libFuzzer's coverage leaves out the platform's plumbing, as the fuzz preset's does
# (Fuzz/coverage-ignorelist.txt); AFL++'s wrappers instrument by their own lists. The split of the
# sources under ASan and coverage (Fuzz/CMakeLists.txt) takes these flags as it takes the preset's.
case " $CXXFLAGS " in
  *fuzzer-no-link*)
    CXXFLAGS+=" -fsanitize-coverage-ignorelist=$src/Fuzz/coverage-ignorelist.txt"
    ;;
esac
build=${WORK:-$(mktemp -d)}/namebuffer-fuzz

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
# The caller's flags choose optimisation and debug information (the base builder's -O1
# -gline-tables-only): the build type adds only NDEBUG, as the fuzz preset's build has it.
cmake -S "$src" -B "$build" "${generator[@]}" --no-warn-unused-cli \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO=-DNDEBUG -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-DNDEBUG \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$CFLAGS" \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DNAMEBUFFER_FUZZ=ON -DNAMEBUFFER_FUZZING_ENGINE="$LIB_FUZZING_ENGINE"
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the jobs (else ninja's default: every core).
cmake --build "$build" --target fuzz_targets

# The image as the image preset builds it: the builder's compilers and sanitizer flags are the host
# tree's, never the image's.
image_build=$build-image
env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS \
  cmake -S "$src" -B "$image_build" "${generator[@]}" --no-warn-unused-cli \
  --toolchain "$src/cmake/ToolchainUefiX64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel
env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS cmake --build "$image_build" --target NameBuffer

mkdir -p "$OUT"
for target in "$build"/fuzz/*_fuzzer; do
  name=$(basename "$target")
  cp "$target" "$OUT/"
  cp "$src/Fuzz/$name.dict" "$OUT/"
  rm -f "$OUT/${name}_seed_corpus.zip"
  (cd "$src/Fuzz/corpus/$name" && zip -q -r "$OUT/${name}_seed_corpus.zip" .)
done
cp "$build/modules/NameBuffer.so" "$OUT/"
# The device-list builds the PCI topology target boots.
cp "$build"/modules/NameBuffer_Pci*.so "$OUT/"
# The image the differential target boots, and the map its direct access needs.
cp "$image_build/NameBuffer.efi" "$image_build/NameBuffer.map" "$OUT/"
