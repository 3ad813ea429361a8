// The nimbro bot. The control loop is not built yet, so the program does
// nothing and says so instead of pretending to play.
#include <cstdio>

int main() {
    std::printf("nimbro: the control loop is not built yet\n");
    return 0;
}
