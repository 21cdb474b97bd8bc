// The DCON texts of one I-87K module: the text functions of the protocol and
// the command tables (t_dcon_cmds and one per module kind) that a module
// builds once at check time with its address and options, so that its engine
// sends prebuilt requests and compares answers with prebuilt expected texts.
//
// A request is a command character, the module address AA in two hex digits,
// the command's own characters, with the checksum option [CS] (the two hex
// digits of the 8-bit sum of every character before them) and a CR:
//     @  0  1  A  1  CR         read module 01 with checksum
//     40 30 31 41 31 0D         40 + 30 + 31 = A1
//     |  AA    CS
// An answer has the same form: '>' or '!' (positive) or '?' (negative), the
// answer address or data, [CS], CR. Expected answers are kept without the CR,
// since the engine replaces it by a zero byte.
#pragma once

#include <cstdint>
#include <string>

// One hex digit ('0'-'9', 'A'-'F') of the low four bits of value.
char dcon_hex_digit(unsigned value);
// Writes the 8-bit sum of text[0..at) as two hex digits at text + at and a
// zero byte after them; text must hold at + 3 bytes.
void dcon_put_checksum(char* text, int at);
// The hex digits (either case) at the start of text, up to the first other
// character or the zero byte, as a number; the low 32 bits of a longer one;
// 0 when there are none.
uint32_t dcon_hex_value(const char* text);
// Ends the request of len characters in text: nothing when cr is false;
// else the checksum when checksum is set, then CR and a zero byte. Returns
// the length of the request.
int dcon_end_command(char* text, int len, bool checksum, bool cr);
// Writes the data digits of value at out (no zero byte): digits / 2 bytes of
// value, most significant first, two digits each; one digit of the low four
// bits when digits is below 2. Returns the number of characters written.
int dcon_put_data(char* out, uint32_t value, int digits);

// The texts common to every module kind. Built on the loading thread at
// check time, owned by the module's engine and then read by the port's
// carrier thread alone (which also rewrites scratch and, in the command
// table, the write and power-value texts).
class t_dcon_cmds {
public:
    // Room of every text, with its zero byte: the longest request is
    // "%AANNTTCCFF" with checksum and CR, the longest answer a 32-channel
    // value with checksum.
    static constexpr int text_size = 24;

    t_dcon_cmds();
    virtual ~t_dcon_cmds();
    t_dcon_cmds(const t_dcon_cmds&) = delete;
    t_dcon_cmds& operator=(const t_dcon_cmds&) = delete;

    // Builds every text: address and answer_address 0-255, the watchdog
    // time in tenths of a second, the module's channel count, checksums in
    // answers (and, with cr, in requests), the CR ending requests.
    virtual void build(int address, int answer_address, int wdt, int count, bool checksum, bool cr);

    // text = body ended as a request; a body longer than text_size - 4
    // characters is cut.
    void make_request(char* text, const std::string& body) const;
    // text = body with the checksum when the checksum flag is set, as an
    // answer is compared.
    void make_expected(char* text, const std::string& body) const;
    // scratch = the template of at most 16 characters with the address in
    // place of its characters 1 and 2, ended as a request.
    void make_scratch(const char* tmpl);

    char ack[text_size];      // ">" [CS]: answer to an output write
    char ok[text_size];       // "!" BB [CS]
    char err[text_size];      // "?" BB [CS]
    char read[text_size];     // "@" AA (measurement: "#" AA) [CS] [CR]
    char name[text_size];     // "$" AA "M" [CS] [CR]
    char scratch[text_size];  // one request built at run time
    unsigned char digits;     // data digits of a value
    unsigned char checksum;   // "icrc" set
    unsigned char cr;         // requests end in CR (no module set above)
    char aa[3];               // the address, two hex digits
    char bb[3];               // the answer address, two hex digits
};

// A status module: the common texts; digits 2 x max(1, count / 8).
class t_dcon_cmds_ts : public t_dcon_cmds {
public:
    void build(int address, int answer_address, int wdt, int count, bool checksum, bool cr) override;
};

// A measurement module: read becomes "#" AA; no data digits.
class t_dcon_cmds_ti : public t_dcon_cmds {
public:
    void build(int address, int answer_address, int wdt, int count, bool checksum, bool cr) override;
};

// A command module: status, host watchdog, power-on and safe values and the
// output writes; digits 1 below 8 outputs, else 2 x (count / 8).
class t_dcon_cmds_tu : public t_dcon_cmds {
public:
    void build(int address, int answer_address, int wdt, int count, bool checksum, bool cr) override;

    // power_write = "@" AA + the data digits of value; power_expected = the
    // answer of a module whose power-on (or safe) value is value: "!" BB and
    // the digits of value, or below four data digits the module's own form
    // of two digits of the low byte and "00".
    void prepare_power(uint32_t value);
    // write = "@" AA + the data digits of value.
    void prepare_write(uint32_t value);

    char status[text_size];          // "~" AA "0": read the module status
    char reset_status[text_size];    // "~" AA "1": clear the watchdog time-out flag
    char wdt_set[text_size];         // "~" AA "31" TT: enable the host watchdog
    char wdt_read[text_size];        // "~" AA "2"
    char wdt_expected[text_size];    // "!" BB "1" TT [CS]
    char host_ok[text_size];         // "~**": the host-OK broadcast, no answer
    char safe_set[text_size];        // "~" AA "5S": current outputs as safe value
    char safe_read[text_size];       // "~" AA "4S"
    char power_set[text_size];       // "~" AA "5P": current outputs as power-on value
    char power_read[text_size];      // "~" AA "4P"
    char power_expected[text_size];  // answer of power_read and safe_read
    char power_write[text_size];     // "@" AA + the prepared power value
    char write[text_size];           // "@" AA + the desired outputs

private:
    // text = "@" AA + the data digits of value, ended as a request.
    void output_write(char* text, uint32_t value) const;
};
