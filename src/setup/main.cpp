// The setup program.
#include "bootstrapper/app/Program.h"

int main() {
    return Bootstrapper::SetupMain();
}
