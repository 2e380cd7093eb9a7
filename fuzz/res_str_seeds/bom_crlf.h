// guard
#pragma once
#ifndef X
#define X
#define A 5 // First text
#define B 0x10 //Second

#define C -3 word // comment
#define D 7 	
