#include "kel.h"

int main() { return 0; }
