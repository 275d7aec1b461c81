# The service half of the daemon and the program MonitorApp_ZANB: start-up, the common socket
# on libevent, the event ring, the slot table with its slot threads, and hot-plug.
pkg_check_modules(DAEMON_LIBEVENT REQUIRED IMPORTED_TARGET libevent_core)

add_library(daemon_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CDataManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CEventStorage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommonSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HotPlug.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TokvarSocketUtil.cpp)
target_include_directories(daemon_service PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(daemon_service PUBLIC daemon_core tokvar_shared PkgConfig::DAEMON_LIBEVENT
                      OpenSSL::Crypto Threads::Threads)

add_executable(MonitorApp_ZANB ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(MonitorApp_ZANB PRIVATE daemon_service)
install(TARGETS MonitorApp_ZANB RUNTIME DESTINATION ${ZANB_APP_DIR})
if(COMMAND vtoken_check_imports)
  vtoken_check_imports(MonitorApp_ZANB)
endif()

# A look into a running daemon for scripts/run and people; not installed.
add_executable(zanb_probe ${CMAKE_CURRENT_LIST_DIR}/ServiceProbe.cpp)
target_link_libraries(zanb_probe PRIVATE tokvar_shared OpenSSL::Crypto)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # Fixed /tmp names and System V keys: every case runs in private namespaces. The stand-in
  # libusb stands for the machine's USB bus.
  zanb_add_gtest(service_unit_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/service_ring_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/service_common_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/service_util_test.cpp
    LIBS daemon_service QLB::testsupport foundation_testmain
    LABELS daemon
    ENVIRONMENT "LD_LIBRARY_PATH=${VTOKEN_USB_DIR}")
  add_dependencies(service_unit_test vusb)
endif()
