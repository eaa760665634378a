"""Keys whose own hash or equality differs from their base type's: a look-up
by an exact copy of such a key does not find it."""


class Caseless(str):
    """A str key with its own hash and equality."""

    def __hash__(self):
        return hash(self.lower())

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()


class OddInt(int):
    """An int key with its own hash."""

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return int(self) == other


class HashRunsOut(str):
    """A str key that hashes as its text `budget` more times, then refuses
    with LookupError: set the budget to the hashes a write takes before its
    store, and the store itself is refused."""

    budget = None
    count = 0

    def __hash__(self):
        HashRunsOut.count += 1
        if HashRunsOut.budget is not None:
            if HashRunsOut.budget == 0:
                raise LookupError("no hash")
            HashRunsOut.budget -= 1
        return str.__hash__(self)

    __eq__ = str.__eq__

    @classmethod
    def refusing_the_store(cls, write):
        """Runs `write(key)` once to count its hashes, then arms the budget
        so that the last of them, the store's, refuses; answers the key."""
        cls.budget, cls.count = None, 0
        write(cls("m"))
        cls.budget = cls.count - 1
        return cls("m")

    @classmethod
    def disarm(cls):
        cls.budget = None
