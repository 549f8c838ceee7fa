# Wire schema of an application package: one unpacked Cap'n Proto message whose
# root is `Application`.
#
# The wire carries no names and no ordinals, only placements, so the ordinals
# below are what fixes the layout. Fields are declared in ordinal order and the
# standard layout rules then give:
#   - pointer fields: consecutive slots from 0;
#   - data fields: a free slot of their own width in a word already begun, if
#     an earlier field left one, else a new 64-bit word (a UInt64 always opens
#     a new word). Hence `Segment.fileSize` fills bytes 12-15 after
#     `blobOffset` opened the third word, and `Blob.codec` opens word 1.
# No field has a default: an absent field reads as zero, empty or null.
# Field names are camelCase because the schema language forbids underscores;
# the in-memory records spell the same names in snake_case.

@0xa44f2457026d0294;

$import "/capnp/c++.capnp".namespace("zel_package::wire");

enum BlobCodec {
  raw @0;
  zstd @1;
}

struct Application {
  schemaVersion @0 :UInt32;              # data bytes 0-3
  compilerVersion @1 :Text;              # pointer 0
  target @2 :Text;                       # pointer 1
  tileMemoryBase @3 :UInt32;             # data bytes 4-7
  tileMemorySize @4 :UInt32;             # data bytes 8-11
  blobs @5 :List(Blob);                  # pointer 2
  tiles @6 :List(TileImage);             # pointer 3
  inputs @7 :List(Binding);              # pointer 4
  outputs @8 :List(Binding);             # pointer 5
  weights @9 :List(Binding);             # pointer 6
  hostExchange @10 :HostExchange;        # pointer 7
  entryPoints @11 :List(EntryPoint);     # pointer 8
  buildDigest @12 :Data;                 # pointer 9
  deviceConfigWrites @13 :List(DeviceConfigWrite);  # pointer 10
}

struct Blob {
  sha256 @0 :Data;                       # pointer 0
  uncompressedSize @1 :UInt64;           # data bytes 0-7
  codec @2 :BlobCodec;                   # data bytes 8-9
  data @3 :Data;                         # pointer 1
}

struct TileImage {
  physicalTile @0 :UInt32;               # data bytes 0-3
  entryPoint @1 :UInt32;                 # data bytes 4-7
  segments @2 :List(Segment);            # pointer 0
  commandAddress @3 :UInt32;             # data bytes 8-11
  diagnosticAddress @4 :UInt32;          # data bytes 12-15
}

struct Segment {
  address @0 :UInt32;                    # data bytes 0-3
  memorySize @1 :UInt32;                 # data bytes 4-7
  blobIndex @2 :UInt32;                  # data bytes 8-11
  blobOffset @3 :UInt64;                 # data bytes 16-23
  fileSize @4 :UInt32;                   # data bytes 12-15
  flags @5 :UInt32;                      # data bytes 24-27
}

struct RegionSlice {
  tile @0 :UInt32;                       # data bytes 0-3
  tileAddress @1 :UInt32;                # data bytes 4-7
  fileOffset @2 :UInt64;                 # data bytes 8-15
  size @3 :UInt64;                       # data bytes 16-23
}

struct Binding {
  name @0 :Text;                         # pointer 0
  dtype @1 :Text;                        # pointer 1
  shape @2 :List(UInt32);                # pointer 2
  slices @3 :List(RegionSlice);          # pointer 3
}

struct HostPage {
  index @0 :UInt32;                      # data bytes 0-3
  size @1 :UInt64;                       # data bytes 8-15
}

struct HostSlice {
  page @0 :UInt32;                       # data bytes 0-3
  pageOffset @1 :UInt64;                 # data bytes 8-15
  fileOffset @2 :UInt64;                 # data bytes 16-23
  size @3 :UInt64;                       # data bytes 24-31
}

struct HostCall {
  name @0 :Text;                         # pointer 0
  command @1 :UInt32;                    # data bytes 0-3
  phases @2 :UInt32;                     # data bytes 4-7
  inputs @3 :List(HostSlice);            # pointer 1
  outputs @4 :List(HostSlice);           # pointer 2
}

struct HostExchange {
  startupMark @0 :UInt32;                # data bytes 0-3
  commandPage @1 :UInt32;                # data bytes 4-7
  commandOffset @2 :UInt64;              # data bytes 8-15
  pages @3 :List(HostPage);              # pointer 0
  attachOrder @4 :List(UInt32);          # pointer 1
  calls @5 :List(HostCall);              # pointer 2
}

struct EntryPoint {
  name @0 :Text;                         # pointer 0
  command @1 :UInt32;                    # data bytes 0-3
  externalSyncs @2 :UInt32;              # data bytes 4-7
}

struct DeviceConfigWrite {
  offset @0 :UInt32;                     # data bytes 0-3
  value @1 :UInt32;                      # data bytes 4-7
}
