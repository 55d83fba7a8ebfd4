// The baseline X client for the start-up benchmark: maps one window and waits to be killed.
#include "platform/window/TestDisplay.h"

int main() {
    return platform::window::RunMappedWindowClient("Veltrane Bench Client");
}
