set terminal pngcairo size 960,640 noenhanced font ",11"
set output 'live-blocks.png'
set datafile missing '-'
set logscale xy
set title 'live-blocks: cost of one replacement against live blocks (median)'
set xlabel 'live blocks N'
set ylabel 'ns per replacement'
set format x '%.0f'
set format y '%.0f'
set key outside right top
set grid xtics ytics mxtics mytics
set linetype 1 lc rgb '#8b1a9e'
set linetype 2 lc rgb '#009e73'
set linetype 3 lc rgb '#0072b2'
set linetype 4 lc rgb '#e69f00'
set linetype 5 lc rgb '#d55e00'
plot for [i=2:6] 'live-blocks.dat' using 1:i with linespoints lw 2 pt 7 \
         title columnheader(i), \
     '' using 1:7 with linespoints lw 2 dt 2 pt 6 lc rgb 'black' \
         title 'floor of the design'
