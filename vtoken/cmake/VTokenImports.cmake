# vtoken_check_imports(<target>): a test that fails when <target> imports a libusb_ function
# that the stand-in libusb does not export (the program would not load against it).
set(VTOKEN_CHECK_IMPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_imports.sh CACHE INTERNAL "")

function(vtoken_check_imports target)
  add_test(NAME vtoken_imports_${target}
    COMMAND sh ${VTOKEN_CHECK_IMPORTS_SCRIPT} $<TARGET_FILE:${target}> $<TARGET_FILE:vusb>)
endfunction()
