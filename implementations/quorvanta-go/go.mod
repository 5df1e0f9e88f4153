module quorvanta-go

go 1.19
