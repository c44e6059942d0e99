// The point record that a legacy "Query" library hands to its value
// callback: 20 bytes the system does not read, then the address of the
// point's value bytes. The value is a single-precision float in the machine's
// byte order starting at byte 1 of those bytes. Laid out with the machine's
// own pointer size and alignment, as the library was compiled.
#pragma once

struct QueryPointRecord {
    unsigned char header[20];
    const unsigned char* value;
};
