"""Pure-Python models of the standard-library random pieces training and
fold assignment are built from: std::mt19937 with its standard seeding,
libstdc++'s uniform_int_distribution for a 32-bit engine (Lemire
downscaling) and libstdc++'s std::shuffle (two swap positions per engine
draw when the range allows it)."""

MASK32 = 0xFFFFFFFF


class MT19937:
    """std::mt19937 with its standard seeding."""

    def __init__(self, seed=5489):
        self.seed(seed)

    def seed(self, seed):
        mt = [seed & MASK32]
        for i in range(1, 624):
            prev = mt[-1]
            mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & MASK32)
        self.mt = mt
        self.index = 624

    def _twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            v = mt[(i + 397) % 624] ^ (y >> 1)
            if y & 1:
                v ^= 0x9908B0DF
            mt[i] = v
        self.index = 0

    def __call__(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y


def uniform_int(rng, hi):
    """uniform_int_distribution over [0, hi] driven by a 32-bit engine."""
    if hi == MASK32:
        return rng()
    r = hi + 1
    product = rng() * r
    low = product & MASK32
    if low < r:
        threshold = ((1 << 32) - r) % r
        while low < threshold:
            product = rng() * r
            low = product & MASK32
    return product >> 32


def std_shuffle(a, rng):
    """libstdc++ std::shuffle of list `a` in place."""
    n = len(a)
    if n == 0:
        return
    if MASK32 // n >= n:
        i = 1
        if n % 2 == 0:
            j = uniform_int(rng, 1)
            a[i], a[j] = a[j], a[i]
            i += 1
        while i != n:
            r = i + 1
            x = uniform_int(rng, r * (r + 1) - 1)
            p0, p1 = x // (r + 1), x % (r + 1)
            a[i], a[p0] = a[p0], a[i]
            i += 1
            a[i], a[p1] = a[p1], a[i]
            i += 1
    else:
        for i in range(1, n):
            j = uniform_int(rng, i)
            a[i], a[j] = a[j], a[i]
