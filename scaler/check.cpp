// Replaced by the capability report.
#include "scaler/check.h"
void check() {}
