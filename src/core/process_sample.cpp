#include "core/process_sample.h"
