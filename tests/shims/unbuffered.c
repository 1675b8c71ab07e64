/* Loaded with LD_PRELOAD: standard output unbuffered from the start, so that
 * on a merged stream every byte lands in the order the program wrote it. A
 * test compares a normal run's merged stream with this one's. */
#include <stdio.h>

__attribute__((constructor)) static void unbufferStandardOutput(void)
{
    setvbuf(stdout, NULL, _IONBF, 0);
}
