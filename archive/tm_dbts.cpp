#include "archive/tm_dbts.h"

tm_dbts::~tm_dbts() {
    request_stop();
}

tm_dbti::~tm_dbti() {
    request_stop();
}
