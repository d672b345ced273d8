// How a program ends on bad input: standard output flushed, then the status.
// Fuzzers replace the ending with one that throws, so a parser can be driven
// again and again in one process.
#pragma once

[[noreturn]] void endProgram(int status);

// hook must not return (it throws); nullptr restores the normal ending.
void setEndProgramHook(void (*hook)(int status));
