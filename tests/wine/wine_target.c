/* A Windows console program for the Wine tests. It commits a buffer at a
   fixed low address, writes a marker there and prints "ready". Each line it
   then reads makes it print the buffer's first bytes as hex, as the program
   itself sees them; it ends when its input does. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "wine_target_layout.h"

int main(void) {
    unsigned char* buffer =
        VirtualAlloc((void*)(ULONG_PTR)KOVA_WINE_BUFFER_ADDRESS, KOVA_WINE_BUFFER_SIZE,
                     MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (buffer != (unsigned char*)(ULONG_PTR)KOVA_WINE_BUFFER_ADDRESS) {
        printf("VirtualAlloc failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    memcpy(buffer, KOVA_WINE_MARKER, sizeof KOVA_WINE_MARKER - 1);
    /* The Windows id, which is not the Linux one. */
    printf("ready %lu\n", (unsigned long)GetCurrentProcessId());
    fflush(stdout);

    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        for (int i = 0; i < KOVA_WINE_REPORT_SIZE; ++i) {
            printf("%02X", buffer[i]);
        }
        printf("\n");
        fflush(stdout);
    }
    return 0;
}
