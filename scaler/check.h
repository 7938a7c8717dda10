#pragma once
// The capability report: one "check" event; never fails.
void check();
