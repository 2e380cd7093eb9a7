# The messaging tests. Each test process makes its windows in a runtime
# folder of its own; system_init reads the resource file from the output
# folder.
qn_add_test(msg_window_test LIBS qn_core_static qn_system_objs SOURCES msg_window_test.cpp)
target_include_directories(msg_window_test PRIVATE testlibs)
qn_add_test(messages_test LIBS qn_core_static qn_system_objs SOURCES messages_test.cpp)
target_include_directories(messages_test PRIVATE testlibs)
add_dependencies(messages_test qn_res_str)
qn_add_test(ipc_test LIBS qn_core_static qn_system_objs SOURCES ipc_test.cpp)
target_include_directories(ipc_test PRIVATE testlibs)
add_dependencies(ipc_test qn_res_str)
# The other process of the two-process tests: its own core, so that its
# module folder is its own, and the system module loaded from there.
add_executable(msg_peer msg_peer.cpp)
target_link_libraries(msg_peer PRIVATE qn_core_static)
target_include_directories(msg_peer PRIVATE ${CMAKE_SOURCE_DIR}/system ${CMAKE_SOURCE_DIR}/system/platform)
add_dependencies(msg_peer qn_system qn_res_str)
qn_add_test(ipc_process_test LIBS qn_core_static qn_system_objs SOURCES ipc_process_test.cpp)
target_include_directories(ipc_process_test PRIVATE testlibs)
target_compile_definitions(ipc_process_test PRIVATE QN_MSG_PEER="$<TARGET_FILE:msg_peer>")
add_dependencies(ipc_process_test msg_peer)
qn_add_test(params_test LIBS qn_core_static qn_system_objs SOURCES params_test.cpp)
target_include_directories(params_test PRIVATE testlibs)
add_dependencies(params_test qn_res_str)
target_compile_definitions(params_test PRIVATE QN_MSG_PEER="$<TARGET_FILE:msg_peer>")
add_dependencies(params_test msg_peer)
