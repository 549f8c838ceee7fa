"""A seeded fuzz driver of the module's Python API.

Each run makes a random sequence of calls on a pool of objects: records made
by their constructors or by __new__ alone, packages read from good and
corrupted bytes, fields read and set to values of every kind, lists mutated
through every method and slice, payload views taken and dropped, copies,
pickles and pickled states, comparisons, columns, writes, JSON, gc.collect()
and calls from other threads. It checks that the interpreter survives and that every error is an
ordinary Python exception (never a SystemError, which reports a fault of C
code).

    fuzz_api.py --seed S [--steps N]          one run, in this interpreter
    fuzz_api.py --seconds T [--first-seed S]  runs of successive seeds, each in
                                              a child interpreter, for T seconds

The second form prints one line per failing seed and a summary
("seeds: N, steps: M, failures: F") and exits 1 if any seed failed, so that
a crash stops one run, not the campaign.
"""

from __future__ import annotations

import argparse
import copy
import gc
import os
import pickle
import random
import subprocess
import sys
import tempfile
import threading
import time

import zel_package as zp
import zel_package._core as core

STEPS = 3000


def classes() -> list[type]:
    return [value for value in vars(core).values() if isinstance(value, type) and not issubclass(value, BaseException)]


def records() -> list[type]:
    return [cls for cls in classes() if hasattr(cls, "_fields")]


class Fuzzer:
    def __init__(self, seed: int, directory: str, in_thread: bool = False) -> None:
        self.in_thread = in_thread
        self.random = random.Random(seed)
        self.directory = directory
        self.pool: list[object] = []
        self.packages: list[bytes] = []
        self.threads: list[threading.Thread] = []
        self.failures: list[str] = []
        self.lock = threading.Lock()

    # Values -------------------------------------------------------------

    def pick(self) -> object:
        return self.random.choice(self.pool) if self.pool else None

    def value(self, depth: int = 0) -> object:
        r = self.random
        choice = r.randrange(14)
        if choice == 0:
            return r.choice([0, 1, 2**32 - 1, 2**32, 2**64 - 1, 2**64, -1, r.getrandbits(70)])
        if choice == 1:
            return r.choice(["", "main", "\0", "\udcff", "é" * r.randrange(4), "x" * r.randrange(100)])
        if choice == 2:
            return bytes(r.getrandbits(8) for _ in range(r.choice([0, 1, 31, 32, 33, 200])))
        if choice == 3:
            return r.choice([None, True, 1.5, object(), [], (), {}, b"", bytearray(3)])
        if choice == 4 and depth < 2:
            return [self.value(depth + 1) for _ in range(r.randrange(4))]
        if choice == 5 and depth < 2:
            return [self.record(depth + 1) for _ in range(r.randrange(4))]
        if choice == 6:
            return r.randrange(8)
        if choice == 7 and depth < 2:
            return self.record(depth + 1)
        if choice == 8:
            return memoryview(bytes(r.randrange(64)))
        return self.pick()

    def record(self, depth: int = 0) -> object:
        cls = self.random.choice(records())
        if self.random.randrange(3) == 0:
            return cls.__new__(cls)
        arguments = {}
        for name in self.random.sample(cls._fields, self.random.randrange(len(cls._fields) + 1)):
            arguments[name] = self.value(depth + 1)
        try:
            return cls(**arguments)
        except Exception as error:
            self.check(error)
            return cls()

    # Operations ---------------------------------------------------------

    def check(self, error: BaseException) -> None:
        if isinstance(error, SystemError) or not isinstance(error, Exception):
            raise AssertionError(f"{type(error).__name__}: {error}")

    def run(self, steps: int) -> None:
        sample = zp.write_bytes(self.sample(), validate=False)
        self.packages.append(sample)
        operations = [self.make, self.make_new, self.read, self.get_field, self.set_field, self.set_field,
                      self.mutate_list, self.mutate_list, self.read_list, self.view, self.drop, self.copy,
                      self.compare, self.write, self.protocols, self.collect, self.thread, self.iterate,
                      self.columns]
        for _ in range(steps):
            operation = self.random.choice(operations)
            try:
                operation()
            except AssertionError:
                raise
            except BaseException as error:  # noqa: BLE001 - what is caught is what is checked
                self.check(error)
            if len(self.pool) > 200:
                del self.pool[: self.random.randrange(100)]
        for thread in self.threads:
            thread.join()
        if self.failures:
            raise AssertionError(self.failures[0])

    def sample(self) -> zp.Application:
        blob = zp.make_blob(b"\x13\x00\x00\x00" * 96)
        segment = zp.Segment(address=0x4C000, memory_size=512, blob=0, blob_offset=0, file_size=384, flags=5)
        return zp.Application(compiler_version="0.1.0", blobs=[blob, zp.make_blob(bytes(256))],
                              tiles=[zp.TileImage(physical_tile=i, entry_point=0x4C000, command_address=0x4C400,
                                                  diagnostic_address=0x4C500, segments=[segment])
                                     for i in range(3)],
                              entry_points=[zp.EntryPoint(name="main", command=1)])

    def make(self) -> None:
        self.pool.append(self.record())

    def make_new(self) -> None:
        cls = self.random.choice(classes())
        self.pool.append(cls.__new__(cls))

    def read(self) -> None:
        package = bytearray(self.random.choice(self.packages))
        for _ in range(self.random.choice([0, 0, 1, 4])):
            if package:
                package[self.random.randrange(len(package))] = self.random.getrandbits(8)
        if self.random.randrange(4) == 0:
            del package[self.random.randrange(len(package) + 1):]
        # Never the default budget, half of physical memory: a corrupted size
        # may be declared that large, and a read may then hold it.
        budget = self.random.choice([1 << 26, 1 << 26, 0, 1000, 1 << 20])
        source: object = bytes(package)
        if self.random.randrange(3) == 0:
            path = os.path.join(self.directory, f"in{threading.get_ident()}.zel")
            with open(path, "wb") as out:
                out.write(package)
            source = path
        self.pool.append(zp.read(source, budget=budget, verify=self.random.randrange(2) == 0))

    def fields_of(self, obj: object) -> tuple[str, ...]:
        return getattr(type(obj), "_fields", ())

    def get_field(self) -> None:
        obj = self.pick()
        fields = self.fields_of(obj)
        if fields:
            value = getattr(obj, self.random.choice(fields))
            self.pool.append(value)

    def set_field(self) -> None:
        obj = self.pick()
        fields = self.fields_of(obj)
        if fields:
            setattr(obj, self.random.choice(fields), self.value())

    def lists(self) -> list[object]:
        return [obj for obj in self.pool if hasattr(obj, "append") and not self.fields_of(obj)]

    def index(self) -> object:
        r = self.random
        return r.choice([0, 1, -1, r.randrange(-5, 6), slice(r.randrange(-3, 4), r.randrange(-3, 4)),
                         slice(None, None, r.choice([1, 2, -1])), 2**63, True, "0"])

    def mutate_list(self) -> None:
        lists = self.lists()
        if not lists:
            self.get_field()
            return
        target = self.random.choice(lists)
        if len(target) > 32:  # extending a list by itself doubles it: keep the models small
            target.clear()
        element = self.value()
        action = self.random.randrange(9)
        if action == 0:
            target.append(element)
        elif action == 1:
            values = self.value()
            # Only values of a known small length: an iterator may follow a list that grows as it is read.
            target.extend(values if hasattr(values, "__len__") and len(values) <= 32 else [element])
        elif action == 2:
            target.insert(self.index(), element)
        elif action == 3:
            self.pool.append(target.pop(*([self.index()] if self.random.randrange(2) else [])))
        elif action == 4:
            target.clear()
        elif action == 5:
            target[self.index()] = element
        elif action == 6:
            del target[self.index()]
        elif action == 7:
            target[self.random.randrange(-2, 3):self.random.randrange(-2, 3)] = [element]
        else:
            target += [element]

    def read_list(self) -> None:
        lists = self.lists()
        if lists:
            target = self.random.choice(lists)
            value = target[self.index()]
            self.pool.append(value)
            len(target)

    def iterate(self) -> None:
        lists = self.lists()
        if lists:
            iterator = iter(self.random.choice(lists))
            self.pool.append(iterator)
        iterators = [obj for obj in self.pool if type(obj).__name__.endswith("Iterator")]
        if iterators:
            for _ in range(self.random.randrange(4)):
                self.pool.append(next(self.random.choice(iterators)))

    def view(self) -> None:
        blobs = [obj for obj in self.pool if type(obj) is zp.Blob]
        if blobs:
            view = self.random.choice(blobs).bytes
            self.pool.append(view)
            if self.random.randrange(2):
                self.pool.append(view.obj)
            if self.random.randrange(2):
                bytes(view[: self.random.randrange(8)])
        views = [obj for obj in self.pool if isinstance(obj, memoryview)]
        if views and self.random.randrange(2):
            self.random.choice(views).release()

    def drop(self) -> None:
        if self.pool:
            del self.pool[self.random.randrange(len(self.pool))]

    def copy(self) -> None:
        obj = self.pick()
        how = self.random.choice([copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))])
        self.pool.append(how(obj))
        if self.fields_of(obj) and self.random.randrange(4) == 0:
            state = {name: self.value() for name in self.random.sample(self.fields_of(obj), 2)} \
                if len(self.fields_of(obj)) >= 2 and self.random.randrange(2) else self.value()
            obj.__setstate__(state)

    def columns(self) -> None:
        apps = [obj for obj in self.pool if type(obj) is zp.Application]
        app = self.random.choice(apps) if apps else self.pick()
        table = self.random.choice(["segments", "tiles", "slices", "host_slices", "blobs", "other", 5])
        self.pool.extend(zp.Application.columns(app, table).values())

    def compare(self) -> None:
        a, b = self.pick(), self.value()
        a == b  # noqa: B015
        b != a  # noqa: B015
        if self.random.randrange(4) == 0:
            hash(a)

    def write(self) -> None:
        apps = [obj for obj in self.pool if type(obj) is zp.Application]
        app = self.random.choice(apps) if apps else self.pick()
        action = self.random.randrange(5)
        codec = self.random.choice(["raw", "zstd", "auto", "lz4"])
        validate = self.random.randrange(3) != 0
        if action == 0:
            data = zp.write_bytes(app, codec=codec, level=self.random.choice([1, 3, 23]), validate=validate)
            if len(self.packages) < 20:
                self.packages.append(data)
        elif action == 1:
            zp.write(app, os.path.join(self.directory, f"out{threading.get_ident()}.zel"), codec=codec,
                     validate=validate)
        elif action == 2:
            self.pool.append(zp.from_json(app.to_json(), self.directory))
        elif action == 3:
            app.validate()
        else:
            app.build_digest()

    def protocols(self) -> None:
        obj = self.pick()
        uses = [repr, str, len, bool, iter, dir, memoryview, list]
        if isinstance(obj, memoryview):
            uses.remove(iter)  # CPython 3.11's own fault: iter() of a released view raises SystemError
        for use in self.random.sample(uses, 3):
            try:
                use(obj)
            except Exception as error:
                self.check(error)

    def collect(self) -> None:
        gc.collect()

    def thread(self) -> None:
        """Runs a short sequence on another thread, over the objects of the pool as they are now."""
        if self.in_thread:
            return
        if len(self.threads) > 2:
            self.threads.pop(0).join()
        seed = self.random.getrandbits(32)
        objects = list(self.pool)

        def body() -> None:
            other = Fuzzer(seed, self.directory, in_thread=True)
            other.pool = objects
            other.packages = list(self.packages)
            try:
                other.run(50)
            except AssertionError as failure:
                with self.lock:
                    self.failures.append(str(failure))

        thread = threading.Thread(target=body)
        thread.start()
        self.threads.append(thread)


def campaign(seconds: float, first_seed: int, steps: int) -> int:
    end = time.monotonic() + seconds
    seed, runs, failures = first_seed, 0, 0
    while time.monotonic() < end:
        done = subprocess.run([sys.executable, __file__, "--seed", str(seed), "--steps", str(steps)],
                              capture_output=True, text=True)
        runs += 1
        if done.returncode != 0:
            failures += 1
            print(f"seed {seed}: status {done.returncode}\n{done.stdout[-3000:]}{done.stderr[-3000:]}", flush=True)
        seed += 1
    print(f"seeds: {runs} ({first_seed}..{seed - 1}), steps: {runs * steps}, failures: {failures}", flush=True)
    return 1 if failures else 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int)
    parser.add_argument("--steps", type=int, default=STEPS)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--first-seed", type=int, default=1)
    arguments = parser.parse_args()
    if arguments.seconds is not None:
        return campaign(arguments.seconds, arguments.first_seed, arguments.steps)
    with tempfile.TemporaryDirectory() as directory:
        fuzzer = Fuzzer(arguments.seed, directory)
        try:
            fuzzer.run(arguments.steps)
        except AssertionError as failure:
            print(f"seed {arguments.seed}: {failure}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
