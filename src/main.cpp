#include <cstdio>

// Replaced by the service's entry point; until then it only tells its version.
int main()
{
    std::printf("veltamc %s\n", VELTAMC_VERSION);
    return 0;
}
