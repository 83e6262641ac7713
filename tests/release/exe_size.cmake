# Fails when the release executable is larger than its budget.
#   cmake -DEXE=build/release/gux-agent.exe -DBUDGET=<bytes> -P exe_size.cmake
if(NOT EXISTS "${EXE}")
  message(FATAL_ERROR "${EXE} is missing: scripts/test builds it before ctest runs "
                      "(cmake --preset windows -B build/release && cmake --build build/release --target gux-agent)")
endif()
file(SIZE "${EXE}" size)
if(size GREATER BUDGET)
  math(EXPR over "${size} - ${BUDGET}")
  message(FATAL_ERROR "${EXE} is ${size} bytes, ${over} bytes over its budget of ${BUDGET} bytes")
endif()
message(STATUS "${EXE} is ${size} bytes, within its budget of ${BUDGET} bytes")
