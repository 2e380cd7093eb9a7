# The messaging tests. Each test process makes its windows in a runtime
# folder of its own; system_init reads the resource file from the output
# folder.
qn_add_test(msg_window_test SYSTEM SOURCES msg_window_test.cpp)
qn_add_test(messages_test SYSTEM SOURCES messages_test.cpp DEPENDS qn_res_str)
qn_add_test(ipc_test SYSTEM SOURCES ipc_test.cpp DEPENDS qn_res_str)
# The other process of the two-process tests: its own core, so that its
# module folder is its own, and the system module loaded from there.
add_executable(msg_peer msg_peer.cpp)
target_link_libraries(msg_peer PRIVATE qn_core_static)
target_include_directories(msg_peer PRIVATE ${CMAKE_SOURCE_DIR}/system ${CMAKE_SOURCE_DIR}/system/platform)
add_dependencies(msg_peer qn_system qn_res_str)
qn_add_test(ipc_process_test SYSTEM SOURCES ipc_process_test.cpp PATHS QN_MSG_PEER=msg_peer)
qn_add_test(params_test SYSTEM SOURCES params_test.cpp DEPENDS qn_res_str PATHS QN_MSG_PEER=msg_peer)
