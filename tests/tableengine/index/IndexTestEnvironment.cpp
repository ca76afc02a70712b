// The table engine's start-up for this test program: the one environment the table
// tests define, registered here too (each test folder is its own executable).
#include "../TableEngineEnvironment.cpp"
