// Texts of the engine's string-resource codes: what a pushed error says and
// what a memory listing calls a block. Read line by line at start-up; only
// lines of the form "#define NAME CODE // text" count, everything else is
// skipped. Every code of the memory-use and string-resource lists in
// engine_api/qn_api.h needs exactly one line here.
#pragma once

// Memory-use identifiers.
#define QN_MEM_HASH_TABLE 4096 // Hash table record.
#define QN_MEM_HASH_BUCKETS 4097 // Hash table bucket array.
#define QN_MEM_HASH_ENTRY 4098 // Hash table entry.
#define QN_MEM_HASH_COUNTS 4099 // Hash table bucket entry counts.
#define QN_MEM_MODULE 4100 // Module record.
#define QN_MEM_UNMANAGED_STR 4101 // Caller-owned text copy.
#define QN_MEM_MODULE_NAME 4102 // Module name copy.
#define QN_MEM_TABLE_REGISTRY 4103 // Table registry.
#define QN_MEM_TABLE 4104 // Table record.
#define QN_MEM_TABLE_NAME 4105 // Table name copy.
#define QN_MEM_TABLE_ROWS 4106 // Table column values.
#define QN_MEM_DATUM_ARRAY 4109 // Value array.
#define QN_MEM_TABLE_COLUMNS 4110 // Table column array.
#define QN_MEM_HEX_TEXT 4113 // Hexadecimal text.
#define QN_MEM_STR_BUFFER 4116 // Engine string result buffer.
#define QN_MEM_SYSSTR_BUFFER 4117 // System string result buffer.
#define QN_MEM_MODULE_ARRAY 4118 // Engine module array.
#define QN_MEM_STR_INTO_BUFFER 4119 // Caller text buffer.
#define QN_MEM_SESSION_UID 4122 // Session uid record.
#define QN_MEM_SESSION_UIDS 4123 // Session collection uid array.
#define QN_MEM_SESSION_COLLECTION 4124 // Session collection record.
#define QN_MEM_SESSION_REGISTRY 4125 // Session collection registry.
#define QN_MEM_COLLECTION_NAME 4126 // Session collection name copy.
#define QN_MEM_UID_NAME 4127 // Session uid name copy.
#define QN_MEM_NOTIFY_ENTRY 4128 // Notify procedure entry.
#define QN_MEM_ERROR 4129 // Error record.
#define QN_MEM_STR_SERVICE 4131 // String service record.
#define QN_MEM_RELEASED_STR 4132 // Released engine string.
#define QN_MEM_GLOBAL_NOTIFY 4133 // Global notify procedure array.
#define QN_MEM_MEM_RECORDS 4134 // Named memory record array.
#define QN_MEM_MEM_RECORD 4135 // Named memory record.
#define QN_MEM_PARAM_NODE 4136 // Parameter node.
#define QN_MEM_COLUMN_NAME 4139 // Table column name copy.
#define QN_MEM_TARGET_CONNECTION 4140 // Message target connection.
#define QN_MEM_DEVICE_WATCH 4141 // Device watch node.
#define QN_MEM_DATUM_STACK 4143 // Engine value stack.
#define QN_MEM_CHANNEL 4144 // Message channel record.
#define QN_MEM_CHANNEL_CONNECTION 4145 // Message channel connection.
#define QN_MEM_INDEX_LIST 4147 // Index list.
#define QN_MEM_MODULE_PAD 4148 // Module pad.
#define QN_MEM_MSG_MODULE 4149 // Messaging record.
#define QN_MEM_PARAM_MODULE 4150 // Parameter tree record.

// Error texts. Module texts are followed by the module's name.
#define QN_RES_MOD_DUPLICATE 0x100000001 // Module already registered, module:
#define QN_RES_SESS_BAD_COLLECTION 0x101000001 // Session collection is not registered.
#define QN_RES_SESS_UID_NAME 0x101000003 // Session uid of another collection asked for its name.
#define QN_RES_SESS_UID_CLOSE 0x101000004 // Session uid of another collection asked to close.
#define QN_RES_SESS_UID_DATUM 0x101000005 // Session uid of another collection asked for its value.
#define QN_RES_LIB_NO_FILE 0x101000006 // Library file does not exist.
#define QN_RES_LIB_LOAD 0x101000007 // The system cannot load the library.
#define QN_RES_TIMER_NO_SLOT 0x101000009 // No free timer slot.
#define QN_RES_TIMER_START 0x10100000A // The timer cannot be started.
#define QN_RES_HASH_KEY_UTF8 0x10100000B // Hash key is not valid UTF-8.
#define QN_RES_SESS_OPEN 0x101000014 // Session name is already open.
#define QN_RES_TIMER_KILL 0x101000015 // The timer cannot be stopped.
#define QN_RES_TABLE_COLUMN_TYPE 0x101000017 // Table column of no type or of any type refused.
#define QN_RES_TABLE_COLUMN_INDEX 0x101000019 // Table column index out of range.
#define QN_RES_DATUM_ARRAY_COLUMNS 0x101000020 // Value array column count out of range.
#define QN_RES_TABLE_ADD_COLUMNS 0x101000021 // Row column count differs from the table's.
#define QN_RES_TABLE_ADD_TABLE 0x101000022 // Row added to an invalid table.
#define QN_RES_TABLE_ADD_SIZE 0x101000023 // Row width differs from the table's.
#define QN_RES_TABLE_ADD_TYPE 0x101000024 // Row value type differs from its column's.
#define QN_RES_TABLE_FIND_TABLE 0x101000026 // Search in an invalid table.
#define QN_RES_TABLE_FIND_COLUMN 0x101000027 // Search column out of range.
#define QN_RES_TABLE_ADD_POSITION 0x101000029 // No place to insert the row.
#define QN_RES_TABLE_ADD_DUPLICATE 0x10100002B // Duplicate row refused.
#define QN_RES_TABLE_RETRIEVE_ROW 0x10100002D // Table row out of range.
#define QN_RES_TABLE_RETRIEVE_COLUMN 0x10100002E // Table column out of range.
#define QN_RES_TABLE_FIND_TYPE 0x101000031 // Searched value type differs from the column's.
#define QN_RES_LIB_NOT_LISTED 0x101000039 // Library not in the library table, or listed with another handle.
#define QN_RES_LIB_FREE 0x10100003A // The system cannot unload the library.
#define QN_RES_STAMP_FULL 0x10100003C // Time stamp table is full.
#define QN_RES_STAMP_HANDLE 0x10100003D // Time stamp is not live.
#define QN_RES_STAMP_COUNTER 0x10100003E // Performance counter cannot be read to start the time stamp.
#define QN_RES_STAMP_READ 0x10100003F // Performance counter cannot be read for the elapsed time.
#define QN_RES_STAMP_HANDLE_US 0x101000040 // Time stamp read in microseconds is not live.
#define QN_RES_STAMP_HANDLE_STOP 0x101000042 // Time stamp to stop is not live.
#define QN_RES_TIME_ENCODE 0x101000047 // Time or date cannot be encoded.
#define QN_RES_TABLE_INFO_TABLE 0x101000049 // Column information of an invalid table.
#define QN_RES_TABLE_INFO_COLUMN 0x10100004A // Column information of a column out of range.
#define QN_RES_TABLE_FREE_TYPE 0x10100004B // Owned table cell of a type that cannot be freed.
#define QN_RES_TABLE_FREE_FAILED 0x10100004D // Freeing a table cell's memory failed.
#define QN_RES_MOD_TEST 0x10100004E // Module failed its test call at registration
#define QN_RES_MOD_INITIATE 0x10100004F // Module failed to initiate at registration
#define QN_RES_MOD_POPULATE 0x101000050 // Module failed to populate at registration
#define QN_RES_STACK_FULL 0x101000051 // Value stack is full.
#define QN_RES_STACK_EMPTY 0x101000052 // Value stack is empty.
#define QN_RES_STACK_TYPE 0x101000053 // Popped value is of another type.
