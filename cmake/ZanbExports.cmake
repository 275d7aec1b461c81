# zanb_check_exports(<target> <file with the expected symbol names, one a line>)
# Adds a CTest test that compares the defined dynamic symbols of the built library
# (nm -D --defined-only) with the list, exactly: nothing missing, nothing extra.
set(_ZANB_EXPORTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/ZanbCheckExports.cmake")

function(zanb_check_exports target expected)
  find_program(ZANB_NM NAMES nm REQUIRED)
  add_test(NAME ${target}.exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}> -DEXPECTED=${expected}
            -DNM=${ZANB_NM} -P ${_ZANB_EXPORTS_SCRIPT})
  set_tests_properties(${target}.exports PROPERTIES LABELS "exports")
endfunction()
