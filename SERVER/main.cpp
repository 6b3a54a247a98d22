// Entry point of the jex server executable.
#include "platform/file_faults.h"
#include "platform/ready_notice.h"
#include "runtime/service.h"

int main(int argc, char **argv)
{
    // Test builds arm file faults and crash points from the environment
    // before the first file is touched; release builds ignore it.
    plat::FileFaultLoadEnvironment();
    plat::ReadyNoticeLoadEnvironment();
    return SvcProgramMain(argc, argv);
}
