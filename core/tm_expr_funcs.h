// The system functions of the expression language (status and command
// functions, flag access, bit and byte packing, time and date, filters,
// pauses) with their check-mode twins, and the evaluation context through
// which they see the signal being evaluated, its old value, the clock and
// the pause state. The runtime core passes tm_expr_define_functions to
// tm_parser_create and installs a context around its evaluations; the
// signal checks read and clear the context's pause mark.
#pragma once

#include "core/tm_expr_pause.h"
#include "muParser/muParserBase.h"
#include "muParser/tm_muds.h"

class tm_sig;

// What the built-ins of one evaluating thread read and write. The runtime
// core fills it: before a signal's statements run, sig and old; once, the
// pause state and the clock; during CALC's first cycle after START,
// first_cycle. The signal checks point sig at their placeholder signal,
// leave pause null (run-mode checks then hold nothing back and keep no
// state) and clear pause_mark before the statements of each signal.
//
// Owned by whoever installs it with tm_expr_scope; used only by the thread
// that installed it, under the runtime core's signal_mutex while pause is
// set (the pause state is shared with CALC).
struct tm_expr_context {
    // The signal whose statements run: "self" reads its current value,
    // pauses are kept under it. Null: "self" reads 0 with flags 0, time 0,
    // and nothing is held back.
    tm_sig* sig = nullptr;
    // "old": the signal's complete value before the current update.
    muDS old{0.0, 0, 0};
    // Null: pauses pass their value at once.
    tm_expr_pause* pause = nullptr;
    // The wall clock in ms since the epoch ("dtCur", pause timers); null
    // reads qv_NowMs.
    long long (*now_ms)() = nullptr;
    // CALC's first cycle after START: pauses pass their value at once.
    bool first_cycle = false;
    // Check mode: a pause-type function has been met among the statements of
    // the signal being checked; a second one is refused.
    bool pause_mark = false;
};

// The context this thread's built-ins see: the innermost one installed by a
// tm_expr_scope, else an empty context of this thread (no signal, no pause
// state, the wall clock).
tm_expr_context& tm_expr_current();
// ctx's clock: now_ms(), or qv_NowMs when it has none.
long long tm_expr_now(const tm_expr_context& ctx);

// Installs a context for this thread's evaluations while it lives and puts
// the previous one back at the end. Scopes nest.
class tm_expr_scope {
public:
    explicit tm_expr_scope(tm_expr_context& ctx);
    ~tm_expr_scope();
    tm_expr_scope(const tm_expr_scope&) = delete;
    tm_expr_scope& operator=(const tm_expr_scope&) = delete;

private:
    tm_expr_context* previous_;
};

// The tm_parser_functions hook: defines every system function into parser,
// none foldable. In check mode the functions with a twin are bound to it: a
// twin checks the argument count of a function of one or more arguments
// (ecTOO_FEW_PARAMS or ecTOO_MANY_PARAMS with the function's name as token
// and position 0), refuses a second pause-type function of the same signal
// (a ParserError with the catalogue text "queExpPauseErr") and returns 1
// with flags 0 and time 0, touching nothing else. Throws what AddFunction
// throws.
void tm_expr_define_functions(mu::Parser& parser, bool check_mode);
