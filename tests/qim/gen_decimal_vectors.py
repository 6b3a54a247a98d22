#!/usr/bin/python3
"""Writes decimal_vectors.txt: random NUMERIC operands and what Python's
decimal module gives for them in the engine's text form.

Each line: kind<TAB>a<TAB>op<TAB>b<TAB>scale<TAB>expected
  kind "calc": expected is the result text of A op B (ops 13-17; scale for 17)
  kind "cmp":  expected is 1 or 0 for the comparison op (1-6)
  kind "fmt":  a is a text, b the precision; expected "status:text"
The text form: no leading zeros, zero as "" (scale 0) or "." and zeros,
no "-" on zero, exactly the result's scale in fraction digits.
Sums and differences keep the larger scale, products the sum of the scales,
quotients and normalisation are cut (ROUND_DOWN), never rounded.
Run: /usr/bin/python3 tests/qim/gen_decimal_vectors.py > tests/qim/decimal_vectors.txt
"""
import random
from decimal import Decimal, getcontext, ROUND_DOWN

getcontext().prec = 200
rnd = random.Random(48180)


def text(value, scale):
    q = value.quantize(Decimal(1).scaleb(-scale), rounding=ROUND_DOWN)
    neg = q < 0
    digits = format(abs(q), 'f')
    ip, _, fp = digits.partition('.')
    ip = ip.lstrip('0')
    out = ip + ('.' + fp if scale > 0 else '')
    if neg and (ip or fp.strip('0')):
        out = '-' + out
    return out


def operand():
    idig = rnd.choice([0, 0, 1, 2, 3, 5, 8, 12, 20])
    fdig = rnd.choice([0, 0, 1, 2, 3, 4, 7, 10])
    ip = ''.join(rnd.choice('0123456789') for _ in range(idig)).lstrip('0')
    fp = ''.join(rnd.choice('0123456789') for _ in range(fdig))
    if rnd.random() < 0.05:
        ip, fp = '', '0' * fdig
    t = ip + ('.' + fp if fdig else '')
    neg = rnd.random() < 0.4 and (ip or fp.strip('0'))
    return ('-' + t if neg else t), fdig


def dec(t):
    if t in ('', '-'):
        return Decimal(0)
    if t.startswith('-.'):
        t = '-0' + t[1:]
    elif t.startswith('.'):
        t = '0' + t
    return Decimal(t)


lines = []
for _ in range(2500):
    a, fa = operand()
    b, fb = operand()
    op = rnd.choice([13, 14, 15, 16, 17])
    A, B = dec(a), dec(b)
    if op == 13:
        lines.append(('calc', a, op, '', 0, text(-A, fa)))
    elif op == 14:
        lines.append(('calc', a, op, b, 0, text(A + B, max(fa, fb))))
    elif op == 15:
        lines.append(('calc', a, op, b, 0, text(A - B, max(fa, fb))))
    elif op == 16:
        lines.append(('calc', a, op, b, 0, text(A * B, fa + fb)))
    elif B != 0:
        s = rnd.choice([0, 1, 2, 4, 6, 9])
        lines.append(('calc', a, op, b, s, text(A / B, s)))

ops = {1: lambda x, y: x == y, 2: lambda x, y: x != y, 3: lambda x, y: x <= y,
       4: lambda x, y: x < y, 5: lambda x, y: x >= y, 6: lambda x, y: x > y}
for _ in range(1200):
    a, _fa = operand()
    if rnd.random() < 0.3:
        b = a + ('0' * rnd.randint(1, 3) if '.' in a else '.' + '0' * rnd.randint(1, 3))
    else:
        b, _fb = operand()
    op = rnd.randint(1, 6)
    lines.append(('cmp', a, op, b, 0, '1' if ops[op](dec(a), dec(b)) else '0'))

for _ in range(800):
    a, fa = operand()
    if rnd.random() < 0.3:
        a = ' ' * rnd.randint(0, 2) + a.replace('-', '-00', 1) if a.startswith('-') else '000' + a
        if '.' in a:
            a += '00'
    s = rnd.choice([0, 1, 2, 3, 5])
    p = s + rnd.choice([0, 1, 3, 8, 15, 25])
    v = dec(a.strip())
    idigits = len(format(abs(v).quantize(Decimal(1), rounding=ROUND_DOWN), 'f').lstrip('0'))
    if idigits > p - s:
        lines.append(('fmt', a, p, '', s, '2:'))
        continue
    cut = v != v.quantize(Decimal(1).scaleb(-s), rounding=ROUND_DOWN)
    lines.append(('fmt', a, p, '', s, ('1:' if cut else '0:') + text(v, s)))

for kind, a, op, b, s, e in lines:
    print(f'{kind}\t{a}\t{op}\t{b}\t{s}\t{e}')
