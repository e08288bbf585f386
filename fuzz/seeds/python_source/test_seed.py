import velmora

@velmora.parametrize("n", [1, 2])
def test_a(n):
    assert n, "n"

class TestB:
    async def test_c(self):
        match n:
            case [1, *rest] if rest: pass
