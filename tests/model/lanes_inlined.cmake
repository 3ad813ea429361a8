# Fails when the model library holds an AVX2 lane operation out of line.
# The operations are built for AVX2 and can be inlined only into functions
# built for it; one left out of line is called from a kernel that was not
# inlined into its AVX2 pass, and every operation on a lane of that kernel
# is then a call (a planner many times slower, with the same results).
# Run as cmake -DNM=<nm> -DLIBRARY=<libnimbro_model.a> -P lanes_inlined.cmake.
execute_process(COMMAND "${NM}" -C --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}: ${errors}")
endif()
# The passes the operations belong in: without them the listing is not the
# model's, and finding no operation would prove nothing.
foreach(pass passAvx2 gridAvx2 moveAvx2)
  if(NOT symbols MATCHES "::${pass}\\(")
    message(FATAL_ERROR "${LIBRARY} holds no ${pass}: not the model library, or not built for x86")
  endif()
endforeach()
string(REGEX MATCHALL "[^\n]* nimbro::Avx2Lanes::[^\n]*" outOfLine "${symbols}")
if(outOfLine)
  list(JOIN outOfLine "\n" listed)
  message(FATAL_ERROR "AVX2 lane operations out of line in ${LIBRARY}:\n${listed}")
endif()
