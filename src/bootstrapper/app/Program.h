// The program's entry point and its run entry.
#pragma once

namespace Bootstrapper {

// Installs the product personality's factory and the analytics collaborators, then runs the application;
// the process's exit code.
int SetupMain();

// Runs the application shell with the program's own worker; its exit code.
int RunApplication();

}  // namespace Bootstrapper
