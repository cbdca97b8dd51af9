#include "gesture/engine.h"
