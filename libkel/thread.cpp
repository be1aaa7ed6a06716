#include "kel.h"
