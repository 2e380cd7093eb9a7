#define A 1 // kept
#define B 0x10//Second
#define C 3 // never
