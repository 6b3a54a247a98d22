// Shared numeric helper of the expression engine.
#pragma once

// x to the power y, 0 where the result would be meaningless or huge (a zero
// base with a non-positive exponent, a negative base with a fractional
// exponent, and the bounds of the language on large bases and exponents).
double ExpPower(double x, double y);
