#include "ipc_unix.h"
