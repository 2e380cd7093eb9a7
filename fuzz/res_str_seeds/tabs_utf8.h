#define	A	0x10100000A	//	Grüß € �
#define A 0x10100000A /// again
