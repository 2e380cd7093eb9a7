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
