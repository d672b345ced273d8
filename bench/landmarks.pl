#!/usr/bin/perl
# The dataset geometry and the error measure of vorlithscore redone in perl,
# single-precision steps rounded through pack "f", for scoring an outside
# tool's landmarks the way vorlithscore scores ours.
#   points CASE FOLDER ORIGIN_AND_MATRIX                       > transformix point file (physical)
#   tre CASE FOLDER ORIGIN_AND_MATRIX OUTPUTPOINTS|zero [MOVING] > "mean median max"
#   errors CASE FOLDER ORIGIN_AND_MATRIX OUTPUTPOINTS MOVING     > "index,error_mm" per landmark
#   geometry NIFTI                                              > its ORIGIN_AND_MATRIX (ITK's LPS)
#   grid FIXED_NIFTI MOVING_NIFTI "tx ty tz"                    > correspondence records (stdout, binary)
#   voxelpoints ORIGIN_AND_MATRIX < "i j k" rows                 > transformix point file (physical)
#   movedvoxels MOVING OUTPUTPOINTS                             > "i j k" moving voxel per point
# ORIGIN_AND_MATRIX is "ox oy oz m00 m01 m02 m10 ... m22": physical = origin + M * index.
# With MOVING (the moving volume's origin and matrix) a moved point becomes a
# moving voxel through the moving volume's geometry; without it the physical
# displacement is added to the fixed voxel (right only when both volumes
# share one voxel size).
use strict; use warnings; use POSIX qw(floor);
sub f { return unpack('f', pack('f', $_[0])); }
# An index to its physical point through ORIGIN_AND_MATRIX (as a list), and a
# physical point to a moving voxel through a diagonal one (the prepared
# volumes' matrices are diagonal).
sub physical {
    my ($g, @v) = @_;
    return map { my $r = $_; $g->[$r] + $g->[3 + 3 * $r] * $v[0] + $g->[4 + 3 * $r] * $v[1] + $g->[5 + 3 * $r] * $v[2] } 0 .. 2;
}
sub moving_voxel { my ($mg, @x) = @_; return map { ($x[$_] - $mg->[$_]) / $mg->[3 + 4 * $_] } 0 .. 2; }

# The 352 header bytes of a NIfTI file (compressed or not).
sub header {
    my $path = shift;
    open(my $fh, '-|', 'gzip', '-dcf', '--', $path) or die "cannot read $path\n";
    binmode($fh);
    read($fh, my $h, 352) == 352 or die "$path: short header\n";
    close($fh);
    return $h;
}
# Origin and index-to-physical matrix in ITK's LPS from the sform (RAS);
# refuses a volume without an sform or with a rotated one.
sub geometry_of {
    my $h = header(shift);
    my $code = unpack("s<", substr($h, 254, 2));
    die "no sform\n" unless $code > 0;
    my @r = unpack("f<12", substr($h, 280, 48));
    for my $a (0 .. 2) { for my $b (0 .. 2) { die "rotated sform\n" if $a != $b && $r[4 * $a + $b] != 0; } }
    my @s = (-1, -1, 1);
    return ((map { $s[$_] * $r[4 * $_ + 3] } 0 .. 2),
            (map { my $a = $_; map { $a == $_ ? $s[$a] * $r[4 * $a + $a] : 0 } 0 .. 2 } 0 .. 2));
}
if (@ARGV && $ARGV[0] eq 'geometry') {
    print join(" ", geometry_of($ARGV[1])), "\n";
    exit 0;
}
# Correspondences on a 4 x 4 x 4 grid over the fixed volume for the physical
# map x -> x + t: fixed voxel p to the moving voxel of O_f + M_f p + t.
if (@ARGV && $ARGV[0] eq 'grid') {
    my (undef, $fixed, $moving, $shift) = @ARGV;
    my @dims = unpack("s<3", substr(header($fixed), 42, 6));
    my @fg = geometry_of($fixed), my @mg = geometry_of($moving);
    my @t = split(' ', $shift);
    my @r;
    for my $k (0 .. 3) { for my $j (0 .. 3) { for my $i (0 .. 3) {
        my @p = (int(($dims[0] - 1) * (0.1 + 0.8 * $i / 3)), int(($dims[1] - 1) * (0.1 + 0.8 * $j / 3)),
                 int(($dims[2] - 1) * (0.1 + 0.8 * $k / 3)));
        my @x = map { $fg[$_] + $fg[3 + 4 * $_] * $p[$_] + $t[$_] } 0 .. 2;
        push @r, @p, moving_voxel(\@mg, @x);
    } } }
    binmode(STDOUT);
    print pack("f<*", @r);
    exit 0;
}
# Fixed voxel rows to a transformix point file, and transformix's moved
# points back to moving voxels.
if (@ARGV && $ARGV[0] eq 'voxelpoints') {
    my @g = split(' ', $ARGV[1]);
    my @rows = map { [split(' ')] } grep { /\S/ } <STDIN>;
    print "point\n", scalar(@rows), "\n";
    printf("%.9f %.9f %.9f\n", physical(\@g, @$_)) for @rows;
    exit 0;
}
if (@ARGV && $ARGV[0] eq 'movedvoxels') {
    my @mg = split(' ', $ARGV[1]);
    open(my $fh, '<', $ARGV[2]) or die "cannot read $ARGV[2]\n";
    while (my $line = <$fh>) {
        next unless $line =~ /OutputPoint = \[\s*(\S+)\s+(\S+)\s+(\S+)\s*\]/;
        printf("%.6f %.6f %.6f\n", moving_voxel(\@mg, $1, $2, $3));
    }
    exit 0;
}
my @spacing = (0.625, 0.645, 0.652, 0.59, 0.647, 0.633, 0.625, 0.586, 0.664, 0.742);
my @boxes = (
    [55, 103, 1, 454, 444, 121, 69, 156, 1, 440, 449, 112], [38, 103, 3, 479, 436, 98, 44, 120, 5, 472, 440, 95],
    [33, 102, 3, 472, 420, 120, 46, 107, 4, 466, 420, 108], [34, 98, 3, 469, 408, 116, 55, 143, 3, 438, 413, 90],
    [44, 73, 9, 459, 412, 125, 63, 121, 11, 440, 413, 105], [52, 117, 5, 455, 387, 107, 66, 151, 8, 439, 402, 98],
    [46, 115, 6, 470, 403, 112, 56, 127, 3, 466, 404, 101], [39, 107, 6, 473, 419, 115, 56, 125, 6, 456, 414, 97],
    [33, 103, 5, 469, 410, 110, 51, 113, 6, 458, 411, 93], [35, 95, 7, 467, 400, 112, 57, 104, 13, 457, 401, 101]);
my ($mode, $case, $folder, $geometry, $points, $moving_geometry) = @ARGV;
my $sp = f($spacing[$case - 1]);
my @b = @{$boxes[$case - 1]};
sub round_away { my $v = shift; return $v < 0 ? -floor(-$v + 0.5) : floor($v + 0.5); }
my @grid = (round_away(($b[3] - $b[0] + 1) * $sp), round_away(($b[4] - $b[1] + 1) * $sp),
            round_away(($b[5] - $b[2] + 1) * 2.5));
my @inv_scale = ($sp, $sp, 2.5);
my @inv_offset = (f(0 - f(($b[0] - 1) * $sp)), f(0 - f(($b[1] - 1) * $sp)), f(2.5 * (1 - $b[2])));
my @ex_scale = map { f(1 / f($grid[$_] / ($b[9 + $_] - $b[6 + $_] + 1))) } 0 .. 2;
my @ex_offset = map { $b[6 + $_] - 1 } 0 .. 2;
sub apply { my ($s, $o, @v) = @_; return map { f(f($s->[$_] * $v[$_]) + $o->[$_]) } 0 .. 2; }
sub landmarks {
    my $name = sprintf("%s/copd%d_300_%sBH_xyz_r1.txt", $folder, $case, $_[0]);
    open(my $fh, '<', $name) or die "cannot read $name\n";
    my @v = map { f(f($_) - 1) } grep { length } split(/\s+/, do { local $/; <$fh> });
    die "$name holds fewer than 300 landmarks\n" if @v < 900;
    return map { [@v[3 * $_ .. 3 * $_ + 2]] } 0 .. 299;
}
my @g = split(' ', $geometry);
my @origin = @g[0 .. 2];
my @mat = ([@g[3 .. 5]], [@g[6 .. 8]], [@g[9 .. 11]]);
my @inhale = map { [apply(\@inv_scale, \@inv_offset, @$_)] } landmarks('i');
if ($mode eq 'points') {
    print "point\n300\n";
    for my $p (@inhale) {
        printf("%.9f %.9f %.9f\n", physical(\@g, @$p));
    }
    exit 0;
}
die "unknown mode $mode\n" unless $mode eq 'tre' || $mode eq 'errors';
my ($p, $q, $r) = @mat;
my $det = $p->[0] * ($q->[1] * $r->[2] - $q->[2] * $r->[1]) - $p->[1] * ($q->[0] * $r->[2] - $q->[2] * $r->[0])
        + $p->[2] * ($q->[0] * $r->[1] - $q->[1] * $r->[0]);
die "singular index-to-physical matrix\n" if $det == 0;
my @inv;
for my $i (0 .. 2) { for my $j (0 .. 2) {
    my @rows = grep { $_ != $j } 0 .. 2; my @cols = grep { $_ != $i } 0 .. 2;
    my $minor = $mat[$rows[0]][$cols[0]] * $mat[$rows[1]][$cols[1]] - $mat[$rows[0]][$cols[1]] * $mat[$rows[1]][$cols[0]];
    $inv[$i][$j] = (($i + $j) % 2 ? -1 : 1) * $minor / $det;
} }
my @disp = map { [0, 0, 0] } 0 .. 299;
if ($points ne 'zero') {
    open(my $fh, '<', $points) or die "cannot read $points\n";
    my $count = 0;
    while (my $line = <$fh>) {
        next unless $line =~ /InputIndex = \[\s*(\S+)\s+(\S+)\s+(\S+)\s*\].*Deformation = \[\s*(\S+)\s+(\S+)\s+(\S+)\s*\]/;
        my @index = ($1, $2, $3);
        my @d = ($4, $5, $6);
        for my $axis (0 .. 2) {
            die "landmark $count: transformix voxel $index[$axis] is not next to $inhale[$count][$axis]\n"
                if abs($index[$axis] - $inhale[$count][$axis]) > 0.5 + 1e-4;
        }
        $disp[$count] = [map { my $i = $_; f($inv[$i][0] * $d[0] + $inv[$i][1] * $d[1] + $inv[$i][2] * $d[2]) } 0 .. 2];
        if (defined $moving_geometry) {
            die "no OutputPoint in $points\n" unless $line =~ /OutputPoint = \[\s*(\S+)\s+(\S+)\s+(\S+)\s*\]/;
            my @out = ($1, $2, $3);
            my @mg = split(' ', $moving_geometry);
            my @voxel = moving_voxel(\@mg, @out);
            $disp[$count] = [map { f($voxel[$_] - $inhale[$count][$_]) } 0 .. 2];
        }
        $count++;
    }
    die "$points holds $count points, not 300\n" if $count != 300;
}
my @exhale = landmarks('e');
my @scale = ($sp, $sp, 2.5);
my ($total, @dist) = (0);
for my $j (0 .. 299) {
    my @moved = map { f($inhale[$j][$_] + $disp[$j][$_]) } 0 .. 2;
    my @raw = apply(\@ex_scale, \@ex_offset, @moved);
    my $sum = 0;
    for my $axis (0 .. 2) {
        my $e = f(f(round_away($raw[$axis]) - $exhale[$j][$axis]) * $scale[$axis]);
        $sum = f($sum + $e * $e);
    }
    push @dist, f(sqrt($sum));
    $total = f($total + $dist[-1]);
}
if ($mode eq 'errors') {
    printf("%d,%.6f\n", $_ + 1, $dist[$_]) for 0 .. 299;
    exit 0;
}
my @sorted = sort { $a <=> $b } @dist;
printf("%4.3f %4.3f %4.3f\n", f($total / 300), $sorted[150], $sorted[-1]);
