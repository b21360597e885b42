/* A C host that knows Brisko only through its public header and import library. */
#include <Brisko.h>

#include "ExportCalls.h"

int main(void)
{
    return RunExportCalls("C");
}
