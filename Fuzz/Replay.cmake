# The fuzz targets' input decoding built without the fuzzing engine, each driven by ReplayMain.cpp
# over files and folders of inputs (TARGET_replay), so that the coverage tree runs the committed
# corpora and regressions through the module (./coverage.sh --corpora, docs/coverage.md).
set(fuzz_dir "${CMAKE_CURRENT_LIST_DIR}")

add_library(fuzz_replay_boot STATIC
  "${fuzz_dir}/FuzzBoot.cpp" "${fuzz_dir}/ReportContract.cpp" "${fuzz_dir}/ScenarioDecoders.cpp")
target_link_libraries(fuzz_replay_boot PUBLIC emulator namebuffer_run_core)
add_custom_target(fuzz_replays)

# namebuffer_fuzz_replay(NAME SOURCE): NAME_replay from the target NAME's SOURCE, and a test that
# runs it over NAME's corpus and regressions.
function(namebuffer_fuzz_replay NAME SOURCE)
  add_executable(${NAME}_replay "${fuzz_dir}/${SOURCE}" "${fuzz_dir}/ReplayMain.cpp")
  target_link_libraries(${NAME}_replay PRIVATE fuzz_replay_boot)
  add_dependencies(${NAME}_replay NameBuffer)
  set_target_properties(${NAME}_replay PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-replay")
  add_dependencies(fuzz_replays ${NAME}_replay)
  set(inputs "")
  foreach(folder corpus regressions)
    if(IS_DIRECTORY "${fuzz_dir}/${folder}/${NAME}")
      list(APPEND inputs "${fuzz_dir}/${folder}/${NAME}")
    endif()
  endforeach()
  add_test(NAME fuzz_replay.${NAME} COMMAND ${NAME}_replay ${inputs})
  set_tests_properties(fuzz_replay.${NAME} PROPERTIES LABELS fuzz_replay TIMEOUT 600)
endfunction()

namebuffer_fuzz_replay(cmos_fuzzer CmosFuzzer.cpp)
namebuffer_fuzz_replay(superio_fuzzer SuperIoFuzzer.cpp)
namebuffer_fuzz_replay(uart_fuzzer UartFuzzer.cpp)
namebuffer_fuzz_replay(marker_fuzzer MarkerFuzzer.cpp)
namebuffer_fuzz_replay(hob_list_fuzzer HobListFuzzer.cpp)
namebuffer_fuzz_replay(service_fault_fuzzer ServiceFaultFuzzer.cpp)
namebuffer_fuzz_replay(scenario_file_fuzzer ScenarioFileFuzzer.cpp)
# It boots the image too, which the coverage tree reads from the image build, as its tests do.
namebuffer_fuzz_replay(differential_fuzzer DifferentialFuzzer.cpp)

# The device-list builds of the module (Variants/), which the host tree builds anyway.
namebuffer_fuzz_replay(pci_topology_fuzzer PciTopologyFuzzer.cpp)
set(pci_fuzz_modules "")
foreach(variant PciIoOneBridge PciMemoryOneBridge PciIoTwoBridges PciMemoryOnBus0)
  add_dependencies(pci_topology_fuzzer_replay NameBuffer_${variant})
  string(APPEND pci_fuzz_modules "\"$<TARGET_FILE:NameBuffer_${variant}>\",")
endforeach()
target_compile_definitions(pci_topology_fuzzer_replay PRIVATE
  "NAMEBUFFER_PCI_FUZZ_MODULES=${pci_fuzz_modules}")
