#include "run/startup.h"

#include <cstdio>

#include "capture/filter.h"
#include "capture/link_types.h"
#include "reports/alert.h"
#include "tables/tables.h"

int32_t startCapture(int argc, char** argv, const CaptureSource& source, pcap_t** handle) {
    createTables();

    // Alerts must reach a file or a pipe as they happen: the monitor only
    // ever ends by a signal, which would lose a full buffer, and a replay
    // read from a live pipe is killed as often.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (argc != 3) {
        printf(source.usage, argv[0]);
        return -1;
    }
    const char* name = argv[1];
    const char* filter = argv[2];
    if (!setTableCapacities(source.ringBytes)) return -1;

    std::string failure;
    printf(source.opening, name);
    *handle = source.open(name, failure);
    if (*handle == nullptr) {
        reportFailure(source.openFailureLog, source.openFailureOut, failure.c_str());
        return -1;
    }

    printf("done\n");
    printf("Compiling filter `%s`... ", filter);
    CompiledFilter program(*handle, filter);
    if (!program.compiled()) {
        reportFailure("%s %d Cannot compile filter: %s", "\n%s %d Cannot compile filter: %s\n",
                      pcap_geterr(*handle));
        return -1;
    }

    printf("done\n");
    printf("Setting filter... ");
    if (!program.install()) {
        reportFailure("%s %d Cannot set compiled filter: %s",
                      "\n%s %d  Cannot set compiled filter: %s\n", pcap_geterr(*handle));
        return -1;
    }

    printf("done\n");
    printf("Detecting IP layer offset in bytes... ");
    const int32_t offset = linkOffset(*handle);
    if (offset < 0) {
        reportFailure(source.unknownLinkLog, source.unknownLinkOut,
                      describeUnknownLinkType(pcap_datalink(*handle)).c_str());
        return -1;
    }
    printf("%d done\n", offset);
    return offset;
}
