// The records a Modbus master hands its client engine: the polling list of
// read requests (tm_mb_request with its register entries) and the write
// commands (tm_mb_write). The master's configuration objects create and own
// them; the engine reads them and writes only the fields marked "engine".
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class tm_ref;

// Value types of a request or a write ("mbrt"; the master sets the structure
// and raw types itself).
enum tm_mb_value_type : uint8_t {
    tm_mb_vt_struct = 0,  // "MBstructR": each entry's element type decides
    tm_mb_vt_bits = 1,
    tm_mb_vt_i16 = 2,
    tm_mb_vt_u16 = 3,
    tm_mb_vt_i32 = 4,
    tm_mb_vt_u32 = 5,
    tm_mb_vt_f32 = 6,
    tm_mb_vt_raw = 7,
};

// True for the types whose values take two registers.
inline bool tm_mb_vt_wide(int type) {
    return type >= tm_mb_vt_i32 && type <= tm_mb_vt_f32;
}

// What stands behind a register entry.
enum tm_mb_entry_kind : int32_t {
    tm_mb_entry_reg = 0,  // a register "MBRegR"
    tm_mb_entry_par = 1,  // a structure element "MBparR"
    tm_mb_entry_ts2 = 2,  // a status point "MBts2"
    tm_mb_entry_tu2 = 3,  // a command's state "MBtu2"
};

// Element types of a structure element ("mbpt").
enum tm_mb_elem_type : uint8_t {
    tm_mb_el_bit = 1,
    tm_mb_el_i8 = 2,
    tm_mb_el_u8 = 3,
    tm_mb_el_i16 = 4,
    tm_mb_el_u16 = 5,
    tm_mb_el_i32 = 6,
    tm_mb_el_u32 = 7,
    tm_mb_el_i64 = 8,
    tm_mb_el_u64 = 9,
    tm_mb_el_f32 = 10,
    tm_mb_el_f64 = 11,
};

// One register of a request: what the answer decodes into.
struct tm_mb_reg_entry {
    tm_ref* reg = nullptr;           // the configuration object behind the entry
    int32_t kind = tm_mb_entry_reg;  // a tm_mb_entry_kind
    double value = 0.0;              // engine: the decoded value, written before on_values
    // Structure elements: bit index (type 1) or byte index (types 2, 3).
    uint8_t index = 0;
    // Structure elements: 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second,
    // 0 none.
    uint8_t date_role = 0;
    // A structure element: its tm_mb_elem_type; a register: 1 signed;
    // otherwise 0.
    uint8_t type = 0;
};

// One read request of the polling list.
struct tm_mb_request {
    uint8_t decoder = 0;                   // engine: the answer decoder chosen with the frame
    uint16_t start = 0;                    // first register (word address in word mode)
    uint16_t count = 0;                    // items asked for
    uint8_t value_type = tm_mb_vt_struct;  // a tm_mb_value_type
    uint8_t fn = 0;                        // function code, 1 to 127
    uint8_t word_mode = 0;                 // bits read as 16-bit words
    // 32-bit types: answer bytes from one key to the next: 2 when the keys
    // are register addresses (a value at every second one), 4 when each value
    // has its own key.
    uint8_t addr_unit = 2;
    // engine: byte count the answer must carry; 0 until the frame is built
    // (setting it to 0 makes the engine build the frame again).
    uint16_t expected = 0;
    uint16_t quantity = 0;                          // engine: the quantity sent
    uint16_t bit_start = 0;                         // start address of a word-mode request
    std::multimap<uint16_t, tm_mb_reg_entry> regs;  // by register address
    uint8_t frame[6] = {};                          // engine: unit, function, start, quantity as sent
    uint8_t locked = 0;                             // 1 while the request is switched off
    uint8_t lock_logged = 0;                        // engine: the lock state last logged
    uint8_t addr_invalid = 0;                       // 1 while the request's address is not valid
};

// Registers a structure request's elements at its last address reach past
// that address: the widest of them counts (1 for 32-bit elements, 3 for
// 64-bit ones, whatever their order in the configuration); 0 when empty.
unsigned tm_mb_struct_tail(const tm_mb_request& r);

// One write command.
struct tm_mb_write {
    std::vector<double> values;
    uint16_t start = 0;
    uint8_t value_type = 0;  // a tm_mb_value_type, bits to float32
    uint8_t fn = 0;
    // End-of-cycle command fetches to wait before the command is sent.
    uint8_t delay = 0;
};
