// The interlock check of commands: an upper protocol asks whether a command
// value may pass before it hands the value to the update pipeline.
#include "core/tm_buff.h"
#include "core/tm_expr_funcs.h"
#include "muParser/muParserBase.h"
#include "qv/qv_log.h"

namespace {

// Puts a signal's input and current value back when it ends, whatever
// leaves the check.
struct tm_sig_values_restore {
    explicit tm_sig_values_restore(tm_sig* s) : sig(s), input(s->input), value(s->value) {}
    ~tm_sig_values_restore() {
        sig->input = input;
        sig->value = value;
    }
    tm_sig_values_restore(const tm_sig_values_restore&) = delete;
    tm_sig_values_restore& operator=(const tm_sig_values_restore&) = delete;

    tm_sig* sig;
    const muDS input;
    const muDS value;
};

}  // namespace

bool tm_buff::execute_command(tm_sig* signal, const muDS& value) {
    if (!signal->command || !signal->statements) return true;
    tm_rlock l(&signal_mutex);
    // The statements see the command value as the signal's own value; the
    // signal is put back afterwards, so that a refused command leaves no
    // trace and an accepted one enters only through CALC.
    const tm_sig_values_restore restore(signal);
    signal->input = value;
    muds_assign(signal->value, signal->input);
    // No pause state: a timer started by a check would later make CALC
    // evaluate the signal again with whatever command it last took. Pauses
    // let their value pass here; CALC holds the command back once it comes.
    tm_expr_context context;
    context.sig = signal;
    context.old = restore.value;
    const tm_expr_scope scope(context);
    muDS result = restore.value;
    if (!signal->parsers || signal->parsers->empty()) {
        log_err(signal->name + "no parsers");
        return result.value != 0;
    }
    try {
        for (mu::Parser* p : *signal->parsers) result = p->Compute();
    } catch (const mu::ParserError& e) {
        // A command whose interlock cannot be computed does not pass.
        log_err(signal->name + ": " + e.GetMsg());
        return false;
    }
    return result.value != 0;
}
