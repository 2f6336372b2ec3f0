/*
 * Hands both arguments on; main yields 0 if the call returns.
 */
#include "core/app/EntryPoint.h"

int main(int argc, char** argv) { quillon::run_entry_point(argc, argv); }
