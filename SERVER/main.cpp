// Entry point of the jex server executable.
#include "runtime/service.h"

int main(int argc, char **argv)
{
    return SvcProgramMain(argc, argv);
}
