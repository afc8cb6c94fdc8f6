#include "core/json_coding.h"
