# tar_round_trip.sh <tree> <scratch>: packs the tree with tar and gzip,
# unpacks it elsewhere, compares the copy with the original and prints the
# archive's listing and digest.
set -e
tar --sort=name -cf - -C "$1" . | gzip -9 > "$2/tree.tgz"
mkdir "$2/copy"
gzip -dc "$2/tree.tgz" | tar -xf - -C "$2/copy"
diff -r "$1" "$2/copy"
gzip -dc "$2/tree.tgz" | tar -tvf -
sha256sum < "$2/tree.tgz"
