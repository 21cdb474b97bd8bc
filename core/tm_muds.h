// The signal value muDS lives with the expression engine that computes it
// (muParser/tm_muds.h); this name stays so that code written against it
// still builds.
#pragma once

#include "muParser/tm_muds.h"
